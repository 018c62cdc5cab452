int  Module( int v ){return v;}
